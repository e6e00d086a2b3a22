#pragma once

#include <string>

namespace kestro_standin
{
// The machine folders behind "res://" and "user://" (no trailing "/").
void set_project_folders(const std::string &p_res, const std::string &p_user);
}
