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
// XORGCONFIG, as the X server takes it when started without -config: as root an absolute path,
// or a relative one looked for as it is and below /etc/X11 and /usr/etc/X11; otherwise only a
// relative path without "..", below those two directories.
const char root_environment_template[] = "%E,%F,/etc/X11/%F,%P/etc/X11/%F";
const char user_environment_template[] = "/etc/X11/%G,%P/etc/X11/%G";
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
    bool name_given = false;  // a non-empty configfile argument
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
    if (optind < argc && argv[optind][0] != '\0') {
        settings.requested_name = argv[optind];
        settings.name_given = true;
    }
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

// Opens the configuration file and returns the path under which it was found, or nullptr. A file
// named on the command line is searched for alone, as the X server searches for its -config
// file; otherwise the file that XORGCONFIG names comes first, as for the server.
char *open_config_file(const RunSettings &settings)
{
    if (!settings.name_given) {
        const char *environment_template =
            getuid() == 0 ? root_environment_template : user_environment_template;
        // Without a command-line name the library tries every entry of the template.
        if (char *opened = xf86openConfigFile(environment_template, nullptr, nullptr))
            return opened;
    }
    // With one, it tries only the entries that use that name (%A, %R).
    return xf86openConfigFile(search_template, settings.requested_name, nullptr);
}

// Whether a driver name is empty or nothing but white space. Such a name names no driver, and an
// empty Driver entry would make every later run fail on the file.
bool is_blank(const std::string &name)
{
    return name.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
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
    char *opened = open_config_file(settings);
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
        // Everything that can refuse the new name comes before the directory is touched.
        if (is_blank(settings.new_driver))
            error(1, 0, "%s: unable to write config file: %s", found_path.c_str(),
                  "the new driver name is empty or blank");
        std::string text;
        int errnum = 0;
        if (!set_driver(device, settings.new_driver))
            refuse_write(found_path, ENOMEM);
        if (!render_config(config, &text, &errnum))
            refuse_write(found_path, errnum);
        // Closed before the check, which parses the new text with the library.
        xf86closeConfigFile();
        if (!reads_back_with_driver(text, settings.new_driver, &errnum))
            refuse_write(found_path, errnum);
        nlink_t old_links = 0;
        if (!replace_config_file(found_path, text, &old_links, &errnum))
            refuse_write(found_path, errnum);
        if (old_links > 1)
            error(0, 0, "%s: the file had other hard links; they keep the old configuration",
                  found_path.c_str());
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
