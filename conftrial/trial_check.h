// What a trial configuration may say before a root X server reads it.
//
// The X server trusts its configuration file: a module or driver named by path is loaded as it
// is, the Files section chooses the module, XKB and font directories (and XkbDir reaches a shell),
// and input drivers take socket and device paths from their options. A trial configuration comes
// from any caller, so it may hold only the sections of an ordinary video set-up, and no value
// outside a comment may hold "/" or "..", so that it can never name a file, a directory, a program
// or a module by path. Nor may it hold a control byte other than a tab, a newline and a carriage
// return before a newline: the server copies names and values into its world-readable log, and
// a terminal showing that log would act on an escape sequence as if root had written it.
//
// The text is split into tokens exactly as the X server's configuration scanner splits it, and
// names are compared as its parser compares them (ignoring case, "_", blanks and tabs), so the
// check sees the sections and values that the server will see.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class ConfigTokenKind { kWord, kNumber, kString, kComment, kComma, kDash };

struct ConfigToken {
    ConfigTokenKind kind;
    std::string text;  // a string without its quotes; a comment with the blanks before it on its
                       // line, through its line end
    int line;          // counted from 1
};

// The tokens of a configuration text, as the X server's scanner reads them.
std::vector<ConfigToken> split_config_tokens(std::string_view text);

// True when the parser takes the two names for the same (case, "_", blanks and tabs ignored).
bool config_names_equal(std::string_view a, std::string_view b);

// Why the text may not be tried, in one line ("line 3: section \"Files\" is not allowed"), or an
// empty string when it may.
std::string trial_config_refusal(std::string_view text);
