// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The answers the desktop shows beside records (what their pieces cost, whether mending pays),
// reckoned once per record as they are first asked for and kept until the records are let go.

#include <memory>
#include <optional>
#include <unordered_map>

#include "engine/assessor.h"

namespace tessaly::ui {

class RecordAnswers {
public:
    RecordAnswers();
    ~RecordAnswers();
    RecordAnswers(const RecordAnswers&) = delete;
    RecordAnswers& operator=(const RecordAnswers&) = delete;

    // Every disk's figures, in place of what its volume says (tests); none: the volume's.
    void SetDevice(std::optional<DeviceCost> device);
    // What the record's pieces cost to read: no entry is opened for it.
    [[nodiscard]] const ReadCost& CostOf(const FileRecord& record);
    // The whole assessment, as File Information gives it: the entry may be opened for its
    // first bytes.
    [[nodiscard]] const Assessment& Of(const FileRecord& record);
    // Before the records are freed: a record made later at the same address is another.
    void Forget();

private:
    struct Kept {
        Assessment assessment;
        bool whole = false;  // assessed, not only costed
    };
    Assessor& Reckoner();

    std::optional<DeviceCost> m_device;
    std::unique_ptr<Assessor> m_assessor;  // made at the first answer, with the volumes it finds
    std::unordered_map<const FileRecord*, Kept> m_kept;
};

}  // namespace tessaly::ui
