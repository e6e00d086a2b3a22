#pragma once
#include <godot_cpp/classes/ref_counted.hpp>
