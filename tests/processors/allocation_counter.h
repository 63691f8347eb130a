// Counts the calls of the global operator new made by the calling thread (the operator is replaced in
// chain_allocation_test.cpp), so tests can show that a steady state allocates nothing.
#pragma once

#include <cstdint>

namespace processors_test {

uint64_t AllocationCount();

}  // namespace processors_test
