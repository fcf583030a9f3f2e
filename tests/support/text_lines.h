// A program's output cut into lines, as the tests compare it.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Whether each line of lines_of keeps the line feed that ends it.
enum class LineFeed { kept, dropped };

// The lines of `text` in order, nothing in them changed but the line feed `feed` says;
// text after the last line feed is the last line, and a final line feed adds no empty one.
inline std::vector<std::string> lines_of(const std::string &text, LineFeed feed = LineFeed::kept) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + (feed == LineFeed::kept ? 1 : 0)));
        start = end + 1;
    }
    return lines;
}

}  // namespace testsupport
