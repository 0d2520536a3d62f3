/*
 * Loads a shared module by file name, trying paths beside the running executable and then a fixed
 * install folder, and returns the first handle dlopen gives, or null when none loads.
 */
#include "telvaro/platform/modules.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace telvaro::modules {

void* Open(const char* file) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::filesystem::path> candidates;
    if (!ec) {
        candidates.push_back(exe.parent_path() / "../lib/telvaro" / file);
        // An installed tree that was moved keeps its layout.
        candidates.push_back(exe.parent_path() / ".." / TELVARO_MODULE_RELDIR / file);
    }
    candidates.push_back(std::filesystem::path(TELVARO_MODULE_DIR) / file);
    for (const auto& path : candidates) {
        // RTLD_NOW resolves every symbol at load, so a module with missing symbols fails here and
        // the next candidate is tried.
        if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    }
    return nullptr;
}

}  // namespace telvaro::modules
