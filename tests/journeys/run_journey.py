# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs one journey module; exits 77, which ctest reports as skipped, when every test in it
was skipped (a checkout without the corpus), so that a skip never reads as a pass."""
import sys
import unittest

module = sys.argv[1]
result = unittest.main(module=module, argv=[sys.argv[0], "-v"], exit=False).result
if not result.wasSuccessful():
    sys.exit(1)
if result.testsRun and len(result.skipped) == result.testsRun:
    sys.exit(77)
