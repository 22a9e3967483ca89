#include "service/scm_win.hpp"

int main() { return lumenwick::run_service_dispatcher(); }
