// The trial configuration check: its token split against the X server's own scanner, and what
// it refuses and lets through.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "process.h"
#include "trial_check.h"

extern "C" {
#include <Configint.h>
#include <xf86tokens.h>
}

namespace {

using namespace std::string_literals;

std::string describe_tokens(const std::vector<ConfigToken> &tokens)
{
    static const char *const kinds[] = {"word", "number", "string", "comment", "comma", "dash"};
    std::string text;
    for (const ConfigToken &token : tokens)
        text += std::string(kinds[static_cast<int>(token.kind)]) + "[" + token.text + "] ";
    return text;
}

// The tokens of text as the X server's scanner returns them, read from a file as the server
// reads its configuration.
std::vector<ConfigToken> x_scanner_tokens(const std::string &text)
{
    char path[] = "/tmp/trial-check-test.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(write_file(path, text));
    std::vector<ConfigToken> tokens;
    xf86initConfigFiles();
    char *opened = xf86openConfigFile("%A", path, nullptr);
    EXPECT_NE(opened, nullptr);
    for (int token = 0; opened != nullptr && (token = xf86getToken(nullptr)) != EOF_TOKEN;) {
        switch (token) {
        case STRING:
            tokens.push_back({ConfigTokenKind::kString, xf86_lex_val.str, 0});
            free(xf86_lex_val.str);
            break;
        case COMMENT:
            tokens.push_back({ConfigTokenKind::kComment, xf86_lex_val.str, 0});
            break;
        case NUMBER:
            tokens.push_back({ConfigTokenKind::kNumber, xf86tokenString(), 0});
            break;
        case COMMA:
            tokens.push_back({ConfigTokenKind::kComma, "", 0});
            break;
        case DASH:
            tokens.push_back({ConfigTokenKind::kDash, "", 0});
            break;
        default:  // without a keyword table every word is an error token
            tokens.push_back({ConfigTokenKind::kWord, xf86tokenString(), 0});
        }
    }
    xf86closeConfigFile();
    free(opened);
    unlink(path);
    return tokens;
}

// Texts where a scanner that splits only at blanks, or that takes every quote for a string,
// would see a comment where the server sees a value, or the other way round.
TEST(TrialCheck, SplitsTokensExactlyAsTheXScanner)
{
    const std::string texts[] = {
        "Section \"Device\"\n\tDriver \"dummy\" # comment \"/x\"\nEndSection\n",
        "Load \"a#b\" \"/c\"",
        "0\"#\" \"/tmp/evil\"\n",
        "0x1fg#x \"/y\"\n",
        "12.5.x\"/z\"\n",
        ",\"#\" \"/w\"\n",
        "-\"#\" \"/v\"\n-hsync,vsync,,x\n",
        "word\"#\" \"/u\"\n",
        "word#\"/t\"\n\"/s\"\n",
        "\"unterminated /r\n\"next\"\r\n\"after-crlf\"\r\n",
        "#" + std::string(1500, 'x') + "\r\n\"/o\" # " + std::string(1500, 'y') + "\r\n",
        "# comment\r\"/q\"\n",
        "\f#\"/p\"\n\v\"x\"\n",
        "\"no newline at the end",
        "# no newline at the end",
        "Identifier \"\"\"\"\n",
        "\t \r\n\n",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text);
        std::vector<ConfigToken> ours = split_config_tokens(text);
        std::vector<ConfigToken> server = x_scanner_tokens(text);
        EXPECT_EQ(describe_tokens(ours), describe_tokens(server));
    }
}

TEST(TrialCheck, RefusesWhatCouldNameAPathAndSectionsBeyondVideo)
{
    struct Case {
        std::string text;
        std::string refusal;
    } cases[] = {
        {"Section \"Module\"\n\tLoad \"/tmp/caller/evil.so\"\nEndSection\n",
         "line 2: \"/tmp/caller/evil.so\" may name a path"},
        {"Section \"Device\"\n\tDriver \"../../tmp/evil\"\nEndSection\n",
         "line 2: \"../../tmp/evil\" may name a path"},
        {"Section \"Device\"\n\tOption \"XkbLayout\" \"..\"\nEndSection\n", "line 2: \"..\" may name a path"},
        {"Section \"Module\"\nLoad /tmp/evil.so\nEndSection\n", "line 2: \"/tmp/evil.so\" may name a path"},
        {"Section \"Files\"\nEndSection\n", "line 1: section \"Files\" is not allowed"},
        {"sec_TION # the parser's names ignore case, _ and blanks\n\"fi_ L es\"\n",
         "line 2: section \"fi_ L es\" is not allowed"},
        {"Section \"InputDevice\"\nEndSection\n", "line 1: section \"InputDevice\" is not allowed"},
        {"Section \"InputClass\"\nEndSection\n", "line 1: section \"InputClass\" is not allowed"},
        {"Section \"OutputClass\"\nEndSection\n", "line 1: section \"OutputClass\" is not allowed"},
        {"Section \"DRI\"\nEndSection\n", "line 1: section \"DRI\" is not allowed"},
        {"Section \"Pointer\"\nEndSection\n", "line 1: section \"Pointer\" is not allowed"},
        {"Section \"Vendor\"\nEndSection\n", "line 1: section \"Vendor\" is not allowed"},
        {"Section \"Device\"\n\0 \"/x\"\n"s, "line 2: NUL byte"},
        // The last line, or a line longer than the scanner's buffer, ends at a lone carriage
        // return; the comment after it then runs into what the long first line left there.
        {"###Section \"Files\" ModulePath \"/tmp/caller/mods\" EndSection\n\r#",
         "line 2: carriage return without a newline"},
        {"Section \"Device\"\r\nEndSection\r\n", ""},
        // Bytes a terminal acts on, which the server would copy into its log: the first one counts,
        // in a value or a comment alike.
        {"Section \"Device\"\n\tIdentifier \"\x1b]0;owned\a\"\nEndSection\n", "line 2: control byte 0x1b"},
        {"Section \"Device\"\n\tIdentifier \"Card\b\b\b\bEvil\"\nEndSection\n", "line 2: control byte 0x08"},
        {"# saved \x7f\nSection \"Device\"\nEndSection\n", "line 1: control byte 0x7f"},
        {"Section \"Device\"\n\f\tDriver \"vesa\"\nEndSection\n", "line 2: control byte 0x0c"},
        {"Section \"Device\"\n\tDriver \"vesa\"\x0b\nEndSection\n", "line 2: control byte 0x0b"},
        {"Section \"Device\"\r\r\nEndSection\n", "line 1: carriage return without a newline"},
        {"Section \"Device\"\n\tIdentifier \"\x1f\"\n\0\n"s, "line 2: control byte 0x1f"},
        {"Section\t\"Device\" # tabs, UTF-8 and CR LF pass: \xc3\xa9\r\n\tIdentifier "
         "\"B\xc3\xbcro\"\r\nEndSection\r\n",
         ""},
        // Comments may name paths; what only looks like a comment may not.
        {"# /etc/X11/xorg.conf, written by hand\nSection \"Device\" # see /usr/share/doc\nEndSection\n", ""},
        {"Section \"Module\"\n\tLoad 0\"#\" \"/tmp/evil.so\"\nEndSection\n",
         "line 2: \"/tmp/evil.so\" may name a path"},
        {"Section \"Device\"\n\tOption \"AccelMethod\" \"exa\"\n\tBusID \"PCI:1:0:0\"\nEndSection\n"
         "Section \"Module\"\n\tLoad \"glx\"\n\tSubSection \"extmod\"\n\tEndSubSection\nEndSection\n"
         "Section \"Extensions\"\n\tOption \"Composite\" \"Enable\"\nEndSection\n"
         "Section \"ServerFlags\"\n\tOption \"DontZap\" \"on\"\nEndSection\n"
         "Section \"Modes\"\n\tIdentifier \"M\"\n\tModeline \"1280x720\" 74.25 1280 1390 1430 1650 720 725 "
         "730 750 +HSync +VSync\nEndSection\n",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trial_config_refusal(c.text), c.refusal);
    }
}

}  // namespace
