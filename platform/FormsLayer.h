#pragma once

// The forms layer as a whole: an application object with its own message loop, forms that
// dispatch posted messages by number, their controls, fonts and the replaceable message box.
#include "platform/Application.h"
#include "platform/Controls.h"
#include "platform/Fonts.h"
#include "platform/Form.h"
#include "platform/MessageBox.h"
#include "platform/Messages.h"
