// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/guide.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace tessaly::ui {

namespace {

bool ParseUid(const char* text, uid_t& uid) {
    if (!text || !*text) return false;
    unsigned long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
        if (value > 0x7fffffffUL) return false;
    }
    if (value == 0) return false;  // root again: no one to hand the guide to
    uid = static_cast<uid_t>(value);
    return true;
}

}  // namespace

GuideOpening HowToOpenGuide(uid_t euid, const char* sudoUid, const char* pkexecUid) {
    if (euid != 0) return {};
    uid_t uid = 0;
    if (ParseUid(sudoUid, uid) || ParseUid(pkexecUid, uid)) return {GuideOpening::AsUser, uid};
    return {GuideOpening::NotAtAll, 0};
}

bool OpenAsUser(uid_t uid, const QString& path) {
    struct passwd entry {};
    struct passwd* user = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &user) != 0 || !user) return false;
    const std::string opener = "/usr/bin/xdg-open";
    if (!QFileInfo(QString::fromStdString(opener)).isExecutable()) return false;

    // Only what a desktop session needs; nothing of root's environment chooses the program.
    std::vector<std::string> environment{std::string("HOME=") + user->pw_dir, std::string("USER=") + user->pw_name,
                                         std::string("LOGNAME=") + user->pw_name, "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "LANG", "LC_ALL"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    const std::string runtime = "/run/user/" + std::to_string(uid);
    if (QFileInfo(QString::fromStdString(runtime)).isDir()) {
        environment.push_back("XDG_RUNTIME_DIR=" + runtime);
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
    const std::string xauthority = std::string(user->pw_dir) + "/.Xauthority";
    if (QFileInfo(QString::fromStdString(xauthority)).isFile()) environment.push_back("XAUTHORITY=" + xauthority);
    std::vector<char*> envp;
    for (std::string& item : environment) envp.push_back(item.data());
    envp.push_back(nullptr);
    const QByteArray file = path.toLocal8Bit();
    char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(file.constData()), nullptr};
    const gid_t gid = user->pw_gid;
    // The user's groups are looked up here: after fork only plain system calls are safe.
    int groupCount = 64;
    std::vector<gid_t> groups(static_cast<size_t>(groupCount));
    if (getgrouplist(user->pw_name, gid, groups.data(), &groupCount) < 0) {
        groups.resize(static_cast<size_t>(groupCount));
        if (getgrouplist(user->pw_name, gid, groups.data(), &groupCount) < 0) return false;
    }
    groups.resize(static_cast<size_t>(groupCount));

    // A pipe that closes on exec tells whether the opener started.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    if (child == 0) {
        // The rights go first, all of them, before anything of the user's runs.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || setuid(0) == 0) {
            _exit(127);
        }
        // A grandchild, so that the opener is nobody's zombie and runs on by itself.
        const pid_t opener_pid = fork();
        if (opener_pid < 0) _exit(127);
        if (opener_pid > 0) _exit(0);
        setsid();
        execve(argv[0], argv, envp.data());
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 0;
}

}  // namespace tessaly::ui
