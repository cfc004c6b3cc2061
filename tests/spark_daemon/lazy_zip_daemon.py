"""The Python workers' daemon of the test sessions on Python 3.12: PySpark's own
(pyspark.daemon), with zip archives on the path read again only when next used.

Every task of a PySpark worker calls importlib.invalidate_caches(), and on 3.12
each zip importer then reads its archive's whole directory at once: PySpark's
own zip, once per package imported from it, and Spark's core jar, all on the
workers' path. That is some 60 ms of a processor per task, a fifth of the time
of the Spark tests; 3.13 drops the cached directory and reads it when next
needed, which is what this does. The archives do not change during a run.
"""
import sys
import zipimport

if sys.version_info < (3, 13):
    def _invalidate_caches(self):
        zipimport._zip_directory_cache.pop(self.archive, None)

    zipimport.zipimporter.invalidate_caches = _invalidate_caches

from pyspark.daemon import manager  # noqa: E402

if __name__ == "__main__":
    manager()
