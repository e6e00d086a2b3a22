// The engine line the stand-in behaves as.
#pragma once

#define GODOT_VERSION_MAJOR 4
#define GODOT_VERSION_MINOR 6
#define GODOT_VERSION_PATCH 0
#define GODOT_VERSION_STATUS "standin"
