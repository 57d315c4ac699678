namespace corvane::host {}
