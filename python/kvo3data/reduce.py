"""placeholder"""
def per_run(*a, **k):
    raise NotImplementedError
