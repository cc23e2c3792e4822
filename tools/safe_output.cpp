#include "safe_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tjtool {

FileId FileId::Of(const std::string& path) {
    FileId id;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return id;
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.regular = S_ISREG(st.st_mode);
    id.directory = S_ISDIR(st.st_mode);
    return id;
}

bool SafeOutput::Open(const std::string& path) {
    Abandon();
    path_ = path;
    error_.clear();
    if (path == "-") {
        fp_ = stdout;
        straight_ = true;
        return true;
    }
    const FileId target = FileId::Of(path);
    if (target.directory) {
        error_ = "cannot write " + path + ": it is a directory";
        return false;
    }
    if (target.exists && !target.regular) {
        // A device or a pipe: there is nothing to replace, only to write to.
        fp_ = std::fopen(path.c_str(), "wb");
        straight_ = true;
        if (fp_ == nullptr) error_ = "cannot write " + path + ": " + std::strerror(errno);
        return fp_ != nullptr;
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "." + name + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // mkstemp makes the file private; an output gets the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    temporary_ = buffer.data();
    fp_ = ::fdopen(fd, "wb");
    if (fp_ == nullptr) {
        error_ = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temporary_.c_str());
        temporary_.clear();
        return false;
    }
    straight_ = false;
    return true;
}

bool SafeOutput::Commit() {
    if (fp_ == nullptr) return false;
    bool ok = std::fflush(fp_) == 0 && !std::ferror(fp_);
    if (straight_) {
        if (fp_ != stdout) ok = std::fclose(fp_) == 0 && ok;
        fp_ = nullptr;
        if (!ok) error_ = "writing " + path_ + " failed";
        return ok;
    }
    ok = std::fclose(fp_) == 0 && ok;
    fp_ = nullptr;
    if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error_ = "cannot write " + path_ + ": " + std::strerror(errno);
        ok = false;
    } else if (!ok) {
        error_ = "writing " + path_ + " failed";
    }
    if (!ok) ::unlink(temporary_.c_str());
    temporary_.clear();
    return ok;
}

void SafeOutput::Abandon() {
    if (fp_ != nullptr && fp_ != stdout) std::fclose(fp_);
    if (fp_ == stdout) std::fflush(stdout);
    fp_ = nullptr;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

} // namespace tjtool
