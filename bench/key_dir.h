// The key directory and the key tool built into a benchmark program (KEY_DIR
// and KEY_TOOL, set by the build), and the fixture keys made in it.
#pragma once

#include <stdio.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "child.h"
#include "tests/support/files.h"

#ifndef KEY_DIR
#error "KEY_DIR must be set by the build"
#endif
#ifndef KEY_TOOL
#error "KEY_TOOL must be set by the build"
#endif

namespace bench {

inline std::string key_file(const std::string &name) { return std::string(KEY_DIR) + "/" + name; }

// Runs the key tool with `args` (sub-command first, as the plug-in does):
// its exit status, or -1 when it did not end normally.
inline int key_tool(std::initializer_list<const char *> args)
{
    return run_key_tool(KEY_TOOL, args);
}

// Makes the key directory afresh, empty; false after saying why.
inline bool make_key_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(KEY_DIR, ec);
    std::filesystem::create_directories(KEY_DIR, ec);
    // The plug-in's rule: not writable by group or others.
    std::filesystem::permissions(KEY_DIR, std::filesystem::perms::owner_all, ec);
    if (ec) {
        fprintf(stderr, "cannot make the key directory %s: %s\n", KEY_DIR, ec.message().c_str());
        return false;
    }
    return true;
}

// The two forms of an RSA private key file: PKCS #1 (the armour the load
// action writes) and PKCS #8 (what genrsa writes by default).
enum class key_form { pkcs1, pkcs8 };

// Makes a 2048-bit RSA key in `form` at `file` in the key directory with the
// key tool, which runs quietly: the base64 body of its PEM file, or none
// after saying why.
inline std::optional<std::string> make_rsa_key(const char *file, key_form form)
{
    const std::string path = key_file(file);
    int status;
    {
        quiet_stdio quiet;
        status = form == key_form::pkcs1
                     ? key_tool({"genrsa", "-traditional", "-out", path.c_str(), "2048"})
                     : key_tool({"genrsa", "-out", path.c_str(), "2048"});
    }
    if (status != 0) {
        fprintf(stderr, "the key tool %s did not make the fixture key %s\n", KEY_TOOL,
                path.c_str());
        return std::nullopt;
    }
    const char *label = form == key_form::pkcs1 ? "RSA PRIVATE KEY" : "PRIVATE KEY";
    const std::string pem = cftest::slurp(path);
    const std::string head = std::string("-----BEGIN ") + label + "-----\n";
    const std::string foot = std::string("\n-----END ") + label + "-----\n";
    if (pem.size() < head.size() + foot.size() || pem.compare(0, head.size(), head) != 0 ||
        pem.compare(pem.size() - foot.size(), foot.size(), foot) != 0) {
        fprintf(stderr, "the fixture key %s is not a %s PEM file\n", path.c_str(), label);
        return std::nullopt;
    }
    return pem.substr(head.size(), pem.size() - head.size() - foot.size());
}

// Derives the public key file `pub` of the private key file `priv` (both in
// the key directory) with the key tool, which runs quietly; false after
// saying so.
inline bool derive_public_key(const char *priv, const char *pub)
{
    const std::string in = key_file(priv), out = key_file(pub);
    int status;
    {
        quiet_stdio quiet;
        status = key_tool({"rsa", "-pubout", "-in", in.c_str(), "-out", out.c_str()});
    }
    if (status != 0) {
        fprintf(stderr, "the key tool %s did not derive %s\n", KEY_TOOL, out.c_str());
        return false;
    }
    return true;
}

} // namespace bench
