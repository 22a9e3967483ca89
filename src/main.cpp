/*
 * Runs the service dispatcher and returns its result as exit code.
 */
#include "service_body/service_main_win.hpp"

int main() { return lumenwick::run_service_dispatcher(); }
