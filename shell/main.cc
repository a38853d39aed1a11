/*
 * Hands the arguments to run_main; should that return, the exit status is 0.
 */
#include "shell/startup.h"

int main(int argc, char** argv) { brindlex::shell::run_main(argc, argv); }
