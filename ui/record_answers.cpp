// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/record_answers.h"

namespace tessaly::ui {

RecordAnswers::RecordAnswers() = default;
RecordAnswers::~RecordAnswers() = default;

void RecordAnswers::SetDevice(std::optional<DeviceCost> device) {
    m_device = device;
    Forget();
}

Assessor& RecordAnswers::Reckoner() {
    if (!m_assessor) {
        // Nothing probed and no free-space map read, as File Information does: the list waits
        // on the answers.
        Assessor::Options options = Assessor::Interactive();
        options.device = m_device;
        m_assessor = std::make_unique<Assessor>(std::move(options));
    }
    return *m_assessor;
}

const ReadCost& RecordAnswers::CostOf(const FileRecord& record) {
    auto [kept, added] = m_kept.try_emplace(&record);
    if (added) kept->second.assessment.cost = Reckoner().CostOf(record);
    return kept->second.assessment.cost;
}

const Assessment& RecordAnswers::Of(const FileRecord& record) {
    Kept& kept = m_kept[&record];
    if (!kept.whole) {
        kept.assessment = Reckoner().Of(record);
        kept.whole = true;
    }
    return kept.assessment;
}

void RecordAnswers::Forget() {
    m_kept.clear();
    // Its volumes are kept by their roots' addresses, which a closed scan or drive frees too.
    m_assessor.reset();
}

}  // namespace tessaly::ui
