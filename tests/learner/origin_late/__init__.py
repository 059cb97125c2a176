"""Environment ids that a module of this package registers when gymnasium imports it for a "module:Id"."""
