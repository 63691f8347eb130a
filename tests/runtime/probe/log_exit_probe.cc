// Writes records to the process log and ends by returning from main, without finalising the environment.
// Usage: log_exit_probe COUNT; the folder in QUILLON_PROBE_DIR is the working path (log settings there).
#include "common/debug_log.h"
#include "common/environment.h"

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const char* dir = std::getenv("QUILLON_PROBE_DIR");
    if (argc < 2 || !dir)
        return 2;
    const std::wstring path(dir, dir + std::strlen(dir));
    Environment::InitWithWorkingPath(path.c_str());
    Environment environment;
    const int count = std::atoi(argv[1]);
    for (int i = 0; i < count; ++i)
        environment->DebugLog()->LogRecord("probe record " + std::to_string(i));
    return 0;
}
