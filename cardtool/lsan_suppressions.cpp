// Built into the sanitizer build only. The X server's configuration parser loses memory on its
// error paths and its xf86freeConfig does not free every part of a record; those leaks are the
// library's, so LeakSanitizer is told to ignore allocations made under the parser's functions.
// Leaks of cardtool's own code are still reported.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:*/third_party/xorg-server/hw/xfree86/parser/*\n";
}

// Keeps standard error as the program writes it: no table of the suppressions used.
extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0";
}
