// Fuzz target: an X configuration file through the parser as cardtool uses it.
//
// Input: the text of a configuration file. It is written to a file, opened and read by the
// parser; a record that comes back is written out by the library's writer, freed, read back
// and written again. The second write must equal the first byte for byte: a rewritten file
// that does not read back as itself loses or changes what the caller wrote.
//
// With FUZZ_XCONFIG_TRIAL_ONLY=1 in the environment, only texts that conftrial's check lets
// through are parsed (the others are refused and kept out of the corpus): the files that a
// caller can make root read through conftrial.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "process.h"
#include "trial_check.h"
#include "xconfig.h"

namespace {

struct Scratch {
    std::string directory;
    std::string input_path;
    std::string first_path;
    std::string second_path;
    bool trial_only = false;
};

const Scratch &scratch();

void remove_scratch()
{
    const Scratch &s = scratch();
    for (const std::string *path : {&s.input_path, &s.first_path, &s.second_path})
        unlink(path->c_str());
    rmdir(s.directory.c_str());
}

const Scratch &scratch()
{
    static const Scratch made = [] {
        char directory[] = "/tmp/fuzz_xconfig.XXXXXX";
        if (!mkdtemp(directory)) {
            perror("mkdtemp");
            abort();
        }
        Scratch s;
        s.directory = directory;
        s.input_path = std::string(directory) + "/input.conf";
        s.first_path = std::string(directory) + "/first.conf";
        s.second_path = std::string(directory) + "/second.conf";
        const char *trial = getenv("FUZZ_XCONFIG_TRIAL_ONLY");
        s.trial_only = trial && strcmp(trial, "1") == 0;
        atexit(remove_scratch);
        return s;
    }();
    return made;
}

// The whole file at path; a scratch file that cannot be read ends the run.
std::string contents_of(const std::string &path)
{
    std::string text;
    if (!read_file(path, &text)) {
        perror(path.c_str());
        abort();
    }
    return text;
}

// Parses the file at path as cardtool does and, when it parses, writes the record to
// written_path. Returns whether it parsed.
bool parse_and_write(const std::string &path, const std::string &written_path)
{
    // A fresh record: xf86readConfigFile adds to the one left here, and on failure leaves
    // here the record it has freed.
    xf86configptr = nullptr;
    xf86initConfigFiles();
    char *opened = xf86openConfigFile("%A", path.c_str(), nullptr);
    if (!opened) {
        perror(path.c_str());
        abort();
    }
    free(opened);
    XF86ConfigPtr config = xf86readConfigFile();
    if (config) {
        if (!xf86writeConfigFile(written_path.c_str(), config)) {
            fprintf(stderr, "cannot write %s\n", written_path.c_str());
            abort();
        }
        // As cardtool does it: a Device's Driver is read from the first layout's first Screen.
        (void)driver_device(config);
    }
    xf86closeConfigFile();
    if (config)
        xf86freeConfig(config);
    xf86configptr = nullptr;
    return config != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Scratch &s = scratch();
    if (s.trial_only &&
        !trial_config_refusal(std::string_view(reinterpret_cast<const char *>(data), size)).empty())
        return -1;
    xf86config_quiet = 1;
    if (!write_file(s.input_path, std::string(reinterpret_cast<const char *>(data), size))) {
        perror(s.input_path.c_str());
        abort();
    }
    if (!parse_and_write(s.input_path, s.first_path))
        return 0;
    if (!parse_and_write(s.first_path, s.second_path)) {
        fprintf(stderr, "the written configuration does not parse:\n%s", contents_of(s.first_path).c_str());
        abort();
    }
    std::string first = contents_of(s.first_path), second = contents_of(s.second_path);
    if (first != second) {
        fprintf(stderr, "the written configuration reads back differently:\n--- first\n%s--- second\n%s",
                first.c_str(), second.c_str());
        abort();
    }
    return 0;
}
