#include "app/run.h"

int main(int argc, char** argv) { belvarro::app::run(argc, argv); }
