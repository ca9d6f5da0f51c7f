// Runs a function with standard error going to a temporary file and hands
// back what was written there: the messages libjpeg prints for a picture.
#pragma once

#include <functional>
#include <string>

std::string stderr_capture(const std::function<void()>& body);
