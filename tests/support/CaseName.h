#pragma once
// Names for the cases of a parameterised test, so that CTest lists
// "Suite.Test/3_password_and_pin" instead of an index and a dump of the
// parameter's bytes: the index keeps names unique, the text says which case.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace tovi::test {

inline std::string caseName(std::size_t index, std::string_view text) {
    constexpr std::size_t maxText = 48;
    std::string out = std::to_string(index);
    bool gap = true;
    for (const char c : text) {
        if (out.size() > maxText)
            break;
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
            if (gap)
                out += '_';
            out += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return out;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for a table whose cases
// say what they are in `Field`: CaseNameFrom<&TokenCase::line>().
template <auto Field>
struct CaseNameFrom {
    template <class Info>
    std::string operator()(const Info &info) const {
        return caseName(info.index, info.param.*Field);
    }
};

} // namespace tovi::test
