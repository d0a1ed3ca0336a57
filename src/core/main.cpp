/*
 * Process entry point: hands argc and argv to app_main and returns its exit status.
 */
#include "core/app.h"

int main(int argc, char** argv) { return quillora::app_main(argc, argv); }
