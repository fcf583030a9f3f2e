// Keys for in-process console runs: a test queues them, the console reads them one by one.
#pragma once

#include <string>

namespace fake_keyboard {

void push(const std::string &keys);
// `passes` console passes in which no key waits.
void idle(int passes);
void reset();
int begin_count();
int end_count();

}  // namespace fake_keyboard
