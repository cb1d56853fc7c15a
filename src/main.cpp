#include "main/run.h"

int main(int argc, char** argv) { return trob::cli::main_driver(argc, argv); }
