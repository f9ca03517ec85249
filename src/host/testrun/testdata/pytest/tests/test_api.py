import pytest


def test_plain():
    assert True


class TestLogin:
    def test_ok(self):
        pass

    def test_wrong_password(self):
        assert 1 == 2, "refused"

    class TestNested:
        def test_deep(self):
            pass


@pytest.mark.skip(reason="later")
def test_later():
    pass


@pytest.fixture
def broken():
    raise RuntimeError("no database")


def test_uses_broken(broken):
    pass
