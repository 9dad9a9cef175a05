// Files as the tests look at them: whole contents, permission bits, the
// names in a key directory. Shared by the unit tests, the contract suite
// and the fuzz targets.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cftest {

// The whole content of the file at `path`; "" when there is none.
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes `content` the whole file at `path`, of mode `mode`. A file that
// can't be written ends the test: what it sets up would not be there.
inline void put(const std::string &path, const std::string &content, mode_t mode = 0600)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out || chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("writing \"" + path + "\" failed");
}

// The permission bits of `path` itself (a symbolic link is not followed);
// 0 when there is nothing at `path`.
inline mode_t mode_of(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The names in the key directory `dir`, sorted; the plug-in's lock file,
// held from its start to its stop, apart. None when `dir` can't be read
// (there is nothing there, or no directory).
inline std::optional<std::vector<std::string>> find_key_dir_files(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return std::nullopt;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d))
        if (std::string n = e->d_name; n != "." && n != ".." && n != ".cf-lock")
            names.push_back(n);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The same of a key directory that must be there: one that can't be read
// ends the test.
inline std::vector<std::string> key_dir_files(const std::string &dir)
{
    auto names = find_key_dir_files(dir);
    if (!names)
        throw std::runtime_error("reading the directory \"" + dir + "\" failed");
    return std::move(*names);
}

} // namespace cftest
