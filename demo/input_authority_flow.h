#pragma once

#include <string>

// Two player processes (this program again, with --player) in a Client Server room of our room
// service: the master hands the second player input authority over a body; that player's inputs
// move the body on the master, and both print where it ends. 0 when both agree.
int run_input_authority_flow(const std::string &p_self, const std::string &p_room_service);
