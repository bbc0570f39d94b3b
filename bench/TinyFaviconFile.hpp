#pragma once

// "storage_pagecellar_favicons.json" of many tiny entries, of hosts
// "https://<n>" that no generated bookmark points to. Each text is a data
// URL of no bytes ("," alone), every other one written with an escape
// ("\u002c"), so that a reader cannot point into the file for it.

#include <iterator>
#include <string>

#include <fmt/format.h>

namespace quorvane::bench {

inline std::string tinyFaviconFile(int entries) {
    std::string text = "{";
    for (int n = 0; n < entries; ++n) {
        fmt::format_to(std::back_inserter(text), R"({}"https://{}":{{"default":"{}"}})", n == 0 ? "" : ",", n,
                       n % 2 == 0 ? "," : R"(\u002c)");
    }
    return text + "}";
}

}  // namespace quorvane::bench
