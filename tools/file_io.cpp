#include "tools/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace thulcara::tool {

bool readTextFile(const std::string& path, std::string& content, std::string& error) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::ostringstream buffer;
    buffer << stream.rdbuf();
    if (stream.bad()) {
        error = "cannot read '" + path + "'";
        return false;
    }
    content = buffer.str();
    return true;
}

bool writeFileAtomically(const std::string& path, const std::string& content, std::string& error) {
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        if (!stream) {
            error = "cannot write '" + path + "': " + std::strerror(errno);
            return false;
        }
        stream.write(content.data(), static_cast<std::streamsize>(content.size()));
        stream.flush();
        if (!stream) {
            error = "cannot write '" + path + "'";
            stream.close();
            std::remove(temporary.c_str());
            return false;
        }
    }
    std::error_code status;
    std::filesystem::rename(temporary, path, status);
    if (status) {
        error = "cannot write '" + path + "': " + status.message();
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace thulcara::tool
