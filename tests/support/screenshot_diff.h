#pragma once
// Comparing screenshots of a test session (header only: the tests that use it link Qt already).
#include <QImage>
#include <QRect>

namespace quillora::test {

// The rectangle of pixels that differ between two screenshots (empty when none do).
inline QRect changed_area(const QImage& before, const QImage& after) {
    QRect area;
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            if (before.pixel(x, y) != after.pixel(x, y)) area |= QRect(x, y, 1, 1);
    return area;
}

// The same within region alone (in the screenshots' coordinates).
inline QRect changed_area(const QImage& before, const QImage& after, const QRect& region) {
    return changed_area(before.copy(region), after.copy(region)).translated(region.topLeft());
}

}  // namespace quillora::test
