// SPDX-License-Identifier: GPL-2.0-or-later
// The shipped textfile recipe (res/systemd/tessaly-metrics) against a real node_exporter on
// 127.0.0.1, where prometheus-node-exporter is installed: the file is renamed into place only
// whole, its series join node_filesystem_*'s, a failed run keeps the last good file, and no
// temporary file stays behind, even after a signal. promtool checks the metrics where present.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopfs.h"

namespace {

using tessaly::testing::LoopFs;

std::string Capture(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
    return out;
}

// A port nobody listens on now.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    close(fd);
    return ntohs(address.sin_port);
}

std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(dir);
    }
    return names;
}

// The recipe as the timer's service runs it, with the build's tessaly-report first on PATH.
std::string Recipe(const std::string& textfiles, const std::string& folders,
                   const std::string& programs = TESSALY_PROGRAM_DIR) {
    return "PATH=" + programs + ":$PATH TESSALY_TEXTFILE_DIR=" + textfiles + " " TESSALY_METRICS_SCRIPT " " + folders;
}

class NodeExporter {
public:
    NodeExporter(const std::string& textfiles) {
        port_ = FreePort();
        pid_ = fork();
        if (pid_ == 0) {
            const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
            const std::string folder = "--collector.textfile.directory=" + textfiles;
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDERR_FILENO);
            execlp("prometheus-node-exporter", "prometheus-node-exporter", listen.c_str(), folder.c_str(),
                   "--collector.disable-defaults", "--collector.textfile", "--collector.filesystem",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~NodeExporter() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Its page, once it answers.
    std::string Scrape() {
        const std::string command = "curl -sf http://127.0.0.1:" + std::to_string(port_) + "/metrics";
        for (int i = 0; i < 100; ++i) {
            std::string page = Capture(command);
            if (!page.empty()) return page;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }

private:
    int port_ = -1;
    pid_t pid_ = -1;
};

TEST(MetricsRecipe, NodeExporterReadsWholeFilesThatJoinItsFileSystems) {
    TESSALY_REQUIRE_ROOT();
    if (!tessaly::testing::HasTool("prometheus-node-exporter") || !tessaly::testing::HasTool("curl")) {
        GTEST_SKIP() << "prometheus-node-exporter or curl is not installed";
    }
    auto fs = LoopFs::Make("ext4", 64, {"-b", "4096"});
    ASSERT_NE(fs, nullptr);
    ASSERT_EQ(mkdir(fs->path("data").c_str(), 0755), 0);
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("data/scattered.bin"), 7));
    char textfiles[] = "/tmp/tessaly-textfile-XXXXXX";
    ASSERT_NE(mkdtemp(textfiles), nullptr);
    const std::string prom = std::string(textfiles) + "/tessaly.prom";

    // The same folder by three names: one series each, or node_exporter rejects the file.
    const std::string data = fs->path("data");
    ASSERT_EQ(tessaly::testing::Run(Recipe(textfiles, data + " " + data + "/ " + fs->root() + "data/.")), 0);
    EXPECT_EQ(FilesIn(textfiles), std::set<std::string>{"tessaly.prom"});
    struct stat written {};
    ASSERT_EQ(stat(prom.c_str(), &written), 0);
    EXPECT_EQ(written.st_mode & 0777, 0644u) << "the collector runs as another user";

    if (tessaly::testing::HasTool("promtool")) {
        EXPECT_EQ(tessaly::testing::Run("promtool check metrics < " + prom), 0);
    }

    NodeExporter exporter(textfiles);
    const std::string page = exporter.Scrape();
    ASSERT_FALSE(page.empty()) << "node_exporter did not answer";
    EXPECT_NE(page.find("node_textfile_scrape_error 0"), std::string::npos) << page;
    const std::string root = fs->root().substr(0, fs->root().size() - 1);
    const std::string mount =
        "device=\"" + fs->device() + "\",fstype=\"ext4\",mountpoint=\"" + root + "\"";  // node_exporter sorts labels
    EXPECT_NE(page.find("node_filesystem_size_bytes{" + mount + "}"), std::string::npos) << page;
    for (const char* metric : {"tessaly_fragmented_entries", "tessaly_fragmented_bytes",
                               "tessaly_analysis_duration_seconds", "tessaly_last_success_timestamp_seconds"}) {
        const std::regex sample(std::string("\n") + metric + "\\{" + mount + ",path=\"" + data + "/\"\\} [0-9.e+]+\n");
        EXPECT_TRUE(std::regex_search(page, sample)) << metric << "\n" << page;
    }
    EXPECT_NE(page.find("tessaly_fragmented_entries{" + mount + ",path=\"" + data + "/\"} 1\n"), std::string::npos);

    // A failed run keeps the last good file and leaves no temporary one.
    std::string before;
    {
        FILE* file = fopen(prom.c_str(), "r");
        ASSERT_NE(file, nullptr);
        char buffer[65536];
        before.assign(buffer, fread(buffer, 1, sizeof buffer, file));
        fclose(file);
    }
    EXPECT_EQ(tessaly::testing::Run(Recipe(textfiles, "/nonexistent 2>/dev/null")), 1);
    EXPECT_EQ(FilesIn(textfiles), std::set<std::string>{"tessaly.prom"});
    EXPECT_EQ(Capture("cat " + prom), before);

    // Stopped by a signal during the walk (a stand-in that waits, so the walk cannot end first):
    // the trap removes the temporary file.
    char slow[] = "/tmp/tessaly-slow-XXXXXX";
    ASSERT_NE(mkdtemp(slow), nullptr);
    const std::string stand = std::string(slow) + "/tessaly-report";
    const std::string started = std::string(slow) + "/started";
    ASSERT_TRUE(tessaly::testing::WriteFile(stand, "#!/bin/sh\n: > " + started + "\nexec sleep 60\n"));
    ASSERT_EQ(chmod(stand.c_str(), 0755), 0);
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        // exec: the signal and the wait are the recipe's own, not a shell's around it.
        execl("/bin/sh", "sh", "-c", ("exec env " + Recipe(textfiles, data, slow)).c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(child, child);
    struct stat seen {};
    for (int i = 0; i < 400 && stat(started.c_str(), &seen) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(-child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;
    EXPECT_EQ(FilesIn(textfiles), std::set<std::string>{"tessaly.prom"});
    EXPECT_EQ(Capture("cat " + prom), before);
    unlink(started.c_str());
    unlink(stand.c_str());
    rmdir(slow);

    unlink(prom.c_str());
    rmdir(textfiles);
}

}  // namespace
