#pragma once
// The screenshot tool's annotation core: geometry, raster surface, shapes, toolbar, the
// session with its host interfaces, and the window-capture composition.
#include "pkg/shotwin/compose.h"
#include "pkg/shotwin/geom.h"
#include "pkg/shotwin/host.h"
#include "pkg/shotwin/image.h"
#include "pkg/shotwin/session.h"
#include "pkg/shotwin/shapes.h"
#include "pkg/shotwin/surface.h"
#include "pkg/shotwin/toolbar.h"
