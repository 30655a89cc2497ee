#include "secret_args.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include "cli.h"

namespace {

constexpr size_t kMaskStars = 8;
constexpr std::string_view kSecretLongOptions[] = {"--password", "--auth", "--fromencodepassword",
                                                   "--targetencodepassword"};
constexpr std::string_view kSecretShortOptions[] = {"-P", "-A"};

// Every long option the usage text names, so that a prefix can be resolved as the parser does.
std::vector<std::string> longOptions() {
    std::vector<std::string> names;
    std::string_view usage = kUsage;
    for (size_t at = usage.find("--"); at != std::string_view::npos; at = usage.find("--", at)) {
        size_t end = at + 2;
        while (end < usage.size() &&
               (std::isalnum(static_cast<unsigned char>(usage[end])) || usage[end] == '-')) {
            ++end;
        }
        std::string name(usage.substr(at, end - at));
        if (name.size() > 2 && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
        at = end;
    }
    return names;
}

// The long option a word's name part stands for: itself, or the one option it is a prefix of.
std::optional<std::string> resolveLong(std::string_view name, const std::vector<std::string>& all) {
    std::optional<std::string> found;
    for (const std::string& option : all) {
        if (option == name) return option;
        if (option.compare(0, name.size(), name) == 0) {
            if (found) return std::nullopt;
            found = option;
        }
    }
    return found;
}

bool isSecretLong(const std::optional<std::string>& option) {
    return option && std::find(std::begin(kSecretLongOptions), std::end(kSecretLongOptions),
                               *option) != std::end(kSecretLongOptions);
}

bool isSecretShort(std::string_view word) {
    return std::any_of(std::begin(kSecretShortOptions), std::end(kSecretShortOptions),
                       [&](std::string_view s) { return word.substr(0, 2) == s; });
}

}  // namespace

std::vector<SecretSpan> findSecretValues(const std::vector<std::string>& words) {
    const std::vector<std::string> all = longOptions();
    std::vector<SecretSpan> spans;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        bool valueFollows = false;
        if (word.substr(0, 2) == "--" && word.size() > 2) {
            size_t eq = word.find('=');
            if (!isSecretLong(resolveLong(word.substr(0, eq), all))) continue;
            if (eq != std::string_view::npos) {
                spans.push_back({i, eq + 1});
            } else {
                valueFollows = true;
            }
        } else if (isSecretShort(word)) {
            if (word.size() > 2) {
                spans.push_back({i, 2});
            } else {
                valueFollows = true;
            }
        }
        if (valueFollows && i + 1 < words.size()) spans.push_back({++i, 0});
    }
    return spans;
}

void maskSecretArgs(int argc, char** argv) {
    if (argc < 2) return;
    std::vector<std::string> words(argv + 1, argv + argc);
    for (const SecretSpan& s : findSecretValues(words)) {
        char* value = argv[s.word + 1] + s.value;
        size_t len = std::strlen(value);
        size_t stars = std::min(len, kMaskStars);
        std::memset(value, '*', stars);
        std::memset(value + stars, '\0', len - stars);
    }
}
