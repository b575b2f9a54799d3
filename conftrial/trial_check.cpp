#include "trial_check.h"

#include <algorithm>

namespace {

// The sections of an ordinary video set-up. Every other section either names files (Files,
// DRI), takes input drivers and their device or socket paths (InputDevice, InputClass, the old
// Pointer and Keyboard), matches devices by path (OutputClass), or is not needed for a trial.
const char *const allowed_sections[] = {
    "Device", "Screen", "Monitor", "Modes", "ServerLayout", "ServerFlags", "Module", "Extensions",
};

// The scanner's character classes; it works on bytes in the C locale.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex_letter(char c)
{
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The name as the parser compares it: lower case, without "_", blanks and tabs.
std::string folded_name(std::string_view name)
{
    std::string result;
    for (char c : name)
        if (c != '_' && c != ' ' && c != '\t')
            result.push_back(lower(c));
    return result;
}

bool is_allowed_section(std::string_view name)
{
    return std::any_of(std::begin(allowed_sections), std::end(allowed_sections),
                       [&](const char *allowed) { return config_names_equal(name, allowed); });
}

int line_of(std::string_view text, size_t position)
{
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(position), '\n'));
}

std::string at_line(int line, const std::string &what)
{
    return "line " + std::to_string(line) + ": " + what;
}

// Why the text holds a byte that the scanner or a terminal acts on, or "". The scanner reads
// lines with fgets and loses what follows a NUL byte. It also takes a carriage return for the end
// of a line: with one that no newline follows, a string or a comment after it runs past the end
// of the line, and the scanner goes on reading whatever an earlier, longer line left in its
// buffer. The X server copies names and values into its world-readable log, where any other
// control byte (an escape sequence, a backspace) would rewrite what a terminal shows of it.
// Tabs, newlines and a carriage return before a newline are all a configuration needs.
std::string control_byte_refusal(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f)
            continue;
        if (c == '\t' || c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            continue;
        if (c == '\0')
            return at_line(line_of(text, i), "NUL byte");
        if (c == '\r')
            return at_line(line_of(text, i), "carriage return without a newline");
        static const char hex[] = "0123456789abcdef";
        return at_line(line_of(text, i), std::string("control byte 0x") + hex[c >> 4] + hex[c & 15]);
    }
    return "";
}

}  // namespace

bool config_names_equal(std::string_view a, std::string_view b)
{
    return folded_name(a) == folded_name(b);
}

std::vector<ConfigToken> split_config_tokens(std::string_view text)
{
    std::vector<ConfigToken> tokens;
    const size_t size = text.size();
    auto at = [&](size_t i) { return i < size ? text[i] : '\0'; };
    size_t pos = 0;
    int line = 1;
    for (;;) {
        // A comment keeps the blanks before it on its line, as the scanner's buffer does.
        size_t line_blanks = pos;
        while (pos < size && is_blank(text[pos])) {
            if (text[pos++] == '\n') {
                ++line;
                line_blanks = pos;
            }
        }
        if (pos == size)
            return tokens;
        const size_t start = pos;
        const int start_line = line;
        const char c = text[pos++];
        ConfigToken token{ConfigTokenKind::kWord, "", start_line};
        if (c == '#') {
            // Through the end of the line, which the comment keeps; a last line without one
            // gets the newline that the scanner adds to it.
            const size_t end = text.find_first_of("\n\r", start);
            token.kind = ConfigTokenKind::kComment;
            token.text = end == std::string_view::npos
                             ? std::string(text.substr(line_blanks)) + "\n"
                             : std::string(text.substr(line_blanks, end - line_blanks + 1));
            pos = end == std::string_view::npos ? size : end + 1;
            line += end != std::string_view::npos && text[end] == '\n';
        } else if (c == ',' && !is_alpha(at(pos))) {
            token.kind = ConfigTokenKind::kComma;
        } else if (c == '-' && !is_alpha(at(pos))) {
            token.kind = ConfigTokenKind::kDash;
        } else if (is_digit(c)) {
            // A number ends at the first byte that cannot continue it, whatever that byte is:
            // `1"#"` is a number and a string, not a word and a comment.
            const bool hex = c == '0' && (at(pos) == 'x' || at(pos) == 'X');
            while (pos < size && (is_digit(text[pos]) || text[pos] == '.' || text[pos] == 'x' ||
                                  text[pos] == 'X' || (hex && is_hex_letter(text[pos]))))
                ++pos;
            token.kind = ConfigTokenKind::kNumber;
            token.text = text.substr(start, pos - start);
        } else if (c == '"') {
            // To the closing quote or the end of the line, whichever comes first; the byte that
            // ends the string is consumed with it.
            const size_t end = text.find_first_of("\"\n\r", pos);
            token.kind = ConfigTokenKind::kString;
            token.text = text.substr(pos, end == std::string_view::npos ? size - pos : end - pos);
            pos = end == std::string_view::npos ? size : end + 1;
            line += end != std::string_view::npos && text[end] == '\n';
        } else {
            // A word runs to a blank or to a "#", and may hold quotes.
            while (pos < size && !is_blank(text[pos]) && text[pos] != '#')
                ++pos;
            token.text = text.substr(start, pos - start);
        }
        tokens.push_back(std::move(token));
    }
}

std::string trial_config_refusal(std::string_view text)
{
    if (const std::string refusal = control_byte_refusal(text); !refusal.empty())
        return refusal;
    const std::vector<ConfigToken> tokens = split_config_tokens(text);
    bool section_name_next = false;
    for (const ConfigToken &token : tokens) {
        if (token.kind == ConfigTokenKind::kComment)
            continue;
        if (token.text.find('/') != std::string::npos || token.text.find("..") != std::string::npos)
            return at_line(token.line, "\"" + token.text + "\" may name a path");
        if (section_name_next && token.kind == ConfigTokenKind::kString && !is_allowed_section(token.text))
            return at_line(token.line, "section \"" + token.text + "\" is not allowed");
        section_name_next = token.kind == ConfigTokenKind::kWord && config_names_equal(token.text, "Section");
    }
    return "";
}
