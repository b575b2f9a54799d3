// cardtool: finds and parses the X server's configuration file, reports the file and the video
// driver that it names, can put another driver in its place, and then hands the process over
// to the driver's set-up program in the hook directory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <error.h>
#include <getopt.h>
#include <string>
#include <unistd.h>

#include "xconfig.h"

namespace {

const char search_template[] =
    "%A,%R,/etc/X11/%R,%P/etc/X11/%R,%E,%F,/etc/X11/%F,%P/etc/X11/%F,%D/%X,/etc/X11/%X,"
    "/etc/%X,%P/etc/X11/%X.%H,%P/etc/X11/%X,%P/lib/X11/%X.%H,%P/lib/X11/%X";
const char default_requested_name[] = "xorg.conf";
const char hook_directory[] = "/usr/libexec/X11/drv.d";
const char fallback_hook[] = "x11";
const char bug_report_address[] = "<systools-bugs@localhost>";

struct RunSettings {
    bool print_path = false;
    bool pass_path = false;
    bool print_driver = false;
    bool no_setup = false;
    bool set_driver = false;
    std::string new_driver;
    const char *requested_name = default_requested_name;
};

[[noreturn]] void usage(FILE *stream, int status)
{
    const char *name = program_invocation_short_name;
    fprintf(stream,
            "%s - X Window System drivers setup utility.\n"
            "Usage: %s [-c | --config] [-p | --param] [-d | --driver] [-n | --nosetup] "
            "[-s | --setdrv new_driver] [configfile]\n"
            "       %s [-h | --help]\n"
            "\n"
            "Report bugs to %s\n",
            name, name, name, bug_report_address);
    exit(status);
}

RunSettings read_command_line(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"config", no_argument, nullptr, 'c'},
        {"param", no_argument, nullptr, 'p'},
        {"driver", no_argument, nullptr, 'd'},
        {"nosetup", no_argument, nullptr, 'n'},
        {"setdrv", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    RunSettings settings;
    int option;
    while ((option = getopt_long(argc, argv, "cpdns:h", long_options, nullptr)) != -1) {
        switch (option) {
        case 'c':
            settings.print_path = true;
            break;
        case 'p':
            settings.pass_path = true;
            break;
        case 'd':
            settings.print_driver = true;
            break;
        case 'n':
            settings.no_setup = true;
            break;
        case 's':
            settings.set_driver = true;
            settings.new_driver = optarg;
            break;
        case 'h':
            usage(stdout, 0);
        default:
            usage(stderr, 1);
        }
    }
    if (optind < argc && argv[optind][0] != '\0')
        settings.requested_name = argv[optind];
    return settings;
}

// Ends the run over a write that did not happen, with the system's reason (errnum), or, when
// errnum is 0, because the rewritten configuration does not read back.
[[noreturn]] void refuse_write(const std::string &found_path, int errnum)
{
    if (errnum)
        error(1, errnum, "%s: unable to write config file", found_path.c_str());
    error(1, 0, "%s: unable to write config file: %s", found_path.c_str(),
          "the rewritten file does not read back");
    exit(1);  // not reached: error() exits when its status is not 0
}

// The driver name as the X server compares driver names and names the module it loads:
// without '_', ' ' and '\t', in lower case ("Du_Mmy" loads the dummy driver).
std::string server_driver_name(const std::string &driver)
{
    std::string name;
    for (char c : driver) {
        if (c == '_' || c == ' ' || c == '\t')
            continue;
        name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return name;
}

// Replaces the process with the hook of driver; returns only when it cannot be started.
void start_hook(const std::string &driver, const std::string *found_path)
{
    // The driver name comes from the file, which may be a caller's trial configuration read
    // as root: a name with a slash would start a program outside the hook directory.
    if (driver.find('/') != std::string::npos)
        return;
    char *hook_path;
    if (asprintf(&hook_path, "%s/%s", hook_directory, driver.c_str()) < 0)
        error(1, errno, "asprintf");
    if (found_path)
        execl(hook_path, driver.c_str(), found_path->c_str(), static_cast<char *>(nullptr));
    else
        execl(hook_path, driver.c_str(), static_cast<char *>(nullptr));
    free(hook_path);
}

}  // namespace

int main(int argc, char **argv)
{
    RunSettings settings = read_command_line(argc, argv);

    // Allocates the scanner's buffers; reading without it crashes.
    xf86initConfigFiles();
    char *opened = xf86openConfigFile(search_template, settings.requested_name, nullptr);
    if (!opened)
        error(1, errno, "%s: unable to open config file", settings.requested_name);
    const std::string found_path = opened;
    free(opened);

    if (settings.print_path)
        printf("config file name: %s\n", found_path.c_str());

    XF86ConfigPtr config = xf86readConfigFile();
    if (!config)
        error(1, errno, "%s: unable to parse config file", found_path.c_str());

    XF86ConfDevicePtr device = driver_device(config);
    if (!device)
        error(1, 0, "%s: device driver information not available", found_path.c_str());
    std::string driver = device->dev_driver;

    if (settings.print_driver)
        printf("driver name: %s\n", driver.c_str());

    if (settings.set_driver) {
        printf("new driver name: %s\n", settings.new_driver.c_str());
        std::string text;
        int errnum = 0;
        if (!set_driver(device, settings.new_driver))
            refuse_write(found_path, ENOMEM);
        if (!render_config(config, &text, &errnum))
            refuse_write(found_path, errnum);
        // Closed before the replacement, which parses the new file with the library.
        xf86closeConfigFile();
        if (!replace_config_file(found_path, text, settings.new_driver, &errnum))
            refuse_write(found_path, errnum);
        driver = settings.new_driver;
    } else {
        xf86closeConfigFile();
    }

    if (settings.no_setup)
        return 1;

    // The printed lines must reach standard output before the hook replaces the process.
    fflush(stdout);
    const std::string *hook_path_argument = settings.pass_path ? &found_path : nullptr;
    start_hook(driver, hook_path_argument);
    // The server loads the driver whose name matches when compared as it compares names.
    std::string server_name = server_driver_name(driver);
    if (server_name != driver && !server_name.empty())
        start_hook(server_name, hook_path_argument);
    start_hook(fallback_hook, nullptr);
    return 1;
}
