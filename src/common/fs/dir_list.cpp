#include "common/fs/dir_list.h"

// g++ 12 reports uninitialised members inside its own <regex> when it inlines them under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

namespace Dir {

struct AddByRegexFilter::Expression
{
    std::wregex regex;
};

AddByRegexFilter::AddByRegexFilter(const std::wstring& pattern)
    : _expression(std::make_unique<Expression>(
          Expression{std::wregex(pattern, std::regex_constants::ECMAScript | std::regex_constants::icase)}))
{}

AddByRegexFilter::~AddByRegexFilter() = default;

bool AddByRegexFilter::CheckToAddName(const std::wstring& name) const
{
    return std::regex_match(name, _expression->regex);
}

}  // namespace Dir

#pragma GCC diagnostic pop
