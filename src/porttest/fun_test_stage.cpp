/*
 * Hands the production run the process-wide port test engine g_FunTest as its stage.
 */
#include "porttest/fun_test_stage.h"

#include "porttest/fun_test.h"

FunTestStage& FunTestEngine() {
  return g_FunTest;
}
