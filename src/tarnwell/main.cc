// tarnwell: copies a file or device in blocks like dd, optionally many times
// at random offsets, from files or generated inputs; a storage load tool.
#include "tarnwell/run.h"

int main(int argc, char** argv) { return ruxo::tarnwell::Run(argc, argv); }
