/*
 * Hands the command line to launch; returning normally exits with 0.
 */
#include "app/run.h"

int main(int argc, char** argv) { belvarro::app::launch(argc, argv); }
