#include "ui/defrag_commands.h"

namespace tessaly::ui {

void DefragFolder(QWidget*, FolderNode*) {}

void DefragFiles(QWidget*, const std::vector<FileRecord*>&) {}

}  // namespace tessaly::ui
