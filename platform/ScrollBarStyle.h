#pragma once

class QObject;
class QStyle;

namespace vork3 {

// A style for scroll bars that paints them with opaque single-colour fills only, over the
// application's style for everything else. The usual styles fill the groove and the handle
// with gradients, and Qt splits any such fill taller than about 96 pixels among the threads
// of its global pool: a text area's scroll bar, repainted for every line that arrives, then
// wakes those threads many times a second. Plain fills are drawn on the spot.
// The style belongs to `parent`.
QStyle* NewSolidScrollBarStyle(QObject* parent);

}  // namespace vork3
