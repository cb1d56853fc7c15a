SELECT id, amount, status FROM orders WHERE customer_id = 4242 AND amount > 500;
