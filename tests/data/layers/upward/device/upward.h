// A device header that reaches up into the window: the layer check must refuse it.
#pragma once
#include "app/update_dlg.h"
