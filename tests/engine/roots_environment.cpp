// SPDX-License-Identifier: GPL-2.0-or-later
// The registry's roots belong to whoever shows them; in these tests nobody does, so they are
// released once every test has run.

#include <gtest/gtest.h>

#include "engine/volumes.h"

namespace {

class ReleaseRoots final : public ::testing::Environment {
public:
    void TearDown() override { tessaly::g_volumes.DeleteRoots(); }
};

[[maybe_unused]] ::testing::Environment* const kReleaseRoots = ::testing::AddGlobalTestEnvironment(new ReleaseRoots);

}  // namespace
