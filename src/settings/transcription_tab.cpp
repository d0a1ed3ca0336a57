#include <QWidget>

#include "settings/tabs.h"
#include "settings/widget_kit.h"

namespace quillora::settings {

// The Transcription tab is not built yet: an empty container with its title, so that nothing
// pretends to work.
QWidget* _transcription_tab(TabContext&) {
    auto* content = new QWidget;
    content->setAccessibleName("Transcription");
    return make_tab_container(content);
}

}  // namespace quillora::settings
