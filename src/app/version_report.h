// The version report: NVL720xVersion.txt in the working directory, one line per target host.
#pragma once

// Writes the report from the host table: 0, -4 with no host, -5 when the file cannot be written.
int WriteVersionReport();
