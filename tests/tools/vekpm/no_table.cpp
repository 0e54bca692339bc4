// SPDX-License-Identifier: Apache-2.0
// A loadable library that exports no descriptor table.
extern "C" int VekpmTestNotAModule();
extern "C" int VekpmTestNotAModule() { return 0; }
