// Runs a fuzz target over files, for builds without libFuzzer: each argument is a file
// or a directory whose files are read one by one and handed to LLVMFuzzerTestOneInput.
// Exits 1 when an argument cannot be read; a fault in the target aborts the run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool runFile(const std::filesystem::path &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An empty vector's data() may be null; give the target a valid pointer.
    uint8_t none = 0;
    LLVMFuzzerTestOneInput(data.empty() ? &none : data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    // A target may change the working directory: make every path absolute first.
    std::vector<std::filesystem::path> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(std::filesystem::absolute(argv[i]));
    size_t count = 0;
    for (const auto &arg : args) {
        std::vector<std::filesystem::path> files;
        std::error_code error;
        if (std::filesystem::is_directory(arg, error)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg, error))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            if (error) {
                fprintf(stderr, "cannot list %s: %s\n", arg.c_str(), error.message().c_str());
                return 1;
            }
            // Sorted, so that every run goes through the inputs in the same order.
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (const auto &path : files) {
            if (!runFile(path))
                return 1;
            ++count;
        }
    }
    fprintf(stderr, "%zu inputs run\n", count);
    return count > 0 ? 0 : 1;
}
