// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A real folder tree under /tmp, and a fake extent source whose answer for a file depends only
// on the file's size: a file of N bytes (N from 2 to 999) has N runs of 4 clusters that lie apart
// on disk, so it counts N fragments; any other size is one contiguous run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/extents.h"
#include "engine/fragstate.h"
#include "engine/records.h"

namespace tessaly::testing {

class SizeIsFragments : public platform::ExtentSource {
public:
    bool ReadRuns(const platform::FileHandle& file, platform::RunSink& sink) const override {
        struct stat st {};
        fstat(file.fd, &st);
        const int64_t runs = S_ISREG(st.st_mode) && st.st_size >= 2 && st.st_size < 1000 ? st.st_size : 1;
        for (int64_t i = 0; i < runs; ++i) sink.Add({i * 4, 1000 + i * 10, 4, 0});
        return true;
    }
    // Its files of a few bytes lie in many pieces, as no real one does.
    [[nodiscard]] bool OneClusterIsOnePiece() const override { return false; }
};

class FolderTree : public ::testing::Test {
protected:
    void SetUp() override {
        char base[] = "/tmp/tessaly-tree-XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        base_ = std::string(base) + "/";
    }
    void TearDown() override { std::filesystem::remove_all(base_); }
    void Folder(const std::string& relative) { std::filesystem::create_directories(base_ + relative); }
    void File(const std::string& relative, size_t bytes) {
        std::ofstream(base_ + relative, std::ios::binary) << std::string(bytes, 'x');
    }
    // The node of a folder below the root, reached through GetSubfolders as a user would reach it.
    FolderNode* Node(FolderNode& root, const std::string& relative) {
        FolderNode* node = &root;
        size_t start = 0;
        while (start < relative.size()) {
            size_t slash = relative.find('/', start);
            std::string name = relative.substr(start, slash - start);
            FolderNode* next = nullptr;
            for (const auto& child : node->GetSubfolders()) {
                if (child->GetDisplayName() == name) next = child.get();
            }
            if (!next) return nullptr;
            node = next;
            start = slash == std::string::npos ? relative.size() : slash + 1;
        }
        return node;
    }
    std::string base_;
    SizeIsFragments extents_;  // what every scan of these tests is given
};

// Records every state change that the engine tells, as a front end hears of them.
struct StateLog {
    std::vector<std::pair<const FolderNode*, int>> calls;
    StateChanged Report() {
        return [this](const FolderNode& folder, int state) { calls.emplace_back(&folder, state); };
    }
};

}  // namespace tessaly::testing
