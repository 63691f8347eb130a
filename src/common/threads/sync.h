// src/common/threads/sync.h
#pragma once

// Scope of the small synchronisation tools (sync::spinner, sync::SingleInitAndSingleTerm). It is a
// struct, not a namespace, because the C library's sync() function occupies the global name "sync"
// in every program that includes <unistd.h> (as <atomic> does), and a namespace could not share it;
// a qualified sync:: still finds the struct. Members are defined in their own headers.
struct sync
{
    struct spinner;
    class SingleInitAndSingleTerm;

    sync() = delete;
};
