// Compiled into every target that links HwQor::HwQor (the package's
// INTERFACE_SOURCES): the reference of qor/Linked keeps libHwQor, and with
// it the chip types it registers, in a program that includes only Kel
// headers, whatever the linker's defaults (--as-needed drops a library the
// program calls nothing of).
#include <qor/Linked>
